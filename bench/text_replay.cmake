# Appending streamed text deltas to a task that already holds 100,000 of
# them, next to appends to a fresh task of another user.
zolvex_bench(text_replay
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/text_replay.cc
  DEPS zolvex_repository_tasks zolvex_database zolvex_model zolvex_testing)
