# The partner logo SVG check of a 128 KiB logo (shapes with attributes and
# nesting, as a drawn logo has) next to a bare expat parse of the same bytes.
zolvex_bench(partner_svg
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/partner_svg.cc
  DEPS zolvex_plugins zolvex_kernel EXPAT::EXPAT fmt::fmt)
