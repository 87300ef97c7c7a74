# The plug-in runtime with 100 installed plug-ins on a real workspace
# database: Registry().Resolve of the live registry next to a bare
# std::unordered_map look-up under a std::shared_mutex (target under 1 us,
# ratio at most 3); Build of the 100 records next to LoadInstalledProviders
# of the same manifests alone (ratio at most 1.5); List of the 100 plug-ins
# (target under 5 ms).
zolvex_bench(plugin_registry
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/plugin_registry.cc
  DEPS zolvex_plugins zolvex_repository_core zolvex_database zolvex_testing SQLite::SQLite3)
