# A 200 MiB skill package: its content hash and its stored ZIP encoding
# (EncodeSkillArchive) next to `sha256sum` and `zip -X -9` of the same files
# in the same run, as MB/s and ratios (hash target at least 0.8 of
# sha256sum), with the peak resident memory against the package (target at
# most 2.5 times). And a catalogue page of 80 over 10,000 skills through
# Service::Skills: the median time (target under 10 ms).
zolvex_bench(skill_package
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/skill_package.cc
  DEPS zolvex_skills zolvex_repository_catalogue zolvex_repository_core zolvex_database
       zolvex_testing)
