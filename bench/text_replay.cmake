# Appending streamed text deltas to a task that already holds 100,000 of
# them, next to appends to a fresh task of another user; and the text
# replay service: viewers of one event stream against database loads per
# poll tick, appends at 50,000 stored deltas of the user.
zolvex_bench(text_replay
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/text_replay.cc
          ${CMAKE_CURRENT_SOURCE_DIR}/text_replay_service.cc
  DEPS zolvex_textreplay zolvex_repository_tasks zolvex_database zolvex_model zolvex_testing)
