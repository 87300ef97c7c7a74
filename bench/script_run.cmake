# A skill script run's overhead: ExecuteSkillScript of a script that is
# only `true` in a 50-file package (unpacking, spawn, clean-up) under bash,
# with and without bubblewrap, next to procrun::Run of `bash -c true` in the
# same run: ms and ratios (target under 100 ms with bubblewrap). And a
# verified page read: a cache hit (target under 50 us), and a verified
# unpaged read of a 10 MB file next to `sha256sum` of the same bytes
# (target at most 1.5).
zolvex_bench(script_run
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/script_run.cc
  DEPS zolvex_skills zolvex_procrun zolvex_repository_catalogue zolvex_repository_core
       zolvex_database zolvex_testing)
