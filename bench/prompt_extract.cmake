# Extraction of the JSON value from a model answer: a 64 KiB answer (prose
# around a fenced object) and 1 MiB of unmatched "{", each next to one
# ParseJson of the same bytes.
zolvex_bench(prompt_extract
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/prompt_extract.cc
  DEPS zolvex_prompts zolvex_kernel fmt::fmt)
