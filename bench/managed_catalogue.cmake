# The managed channel in the provider configuration: RedactConfig and
# PreserveManagedChannel of a 1 MB configuration whose managed channel
# holds 500 profiles, next to a bare Boost.JSON parse and serialise of the
# same document in the same run; and a catalogue apply of 250, 500 and
# 1,000 models over as many stored profiles.
zolvex_bench(managed_catalogue
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/managed_catalogue.cc
  DEPS zolvex_managed Boost::json)
