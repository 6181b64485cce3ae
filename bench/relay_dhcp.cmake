# Needs the zendrik program; it runs as a process of its own.
if(TARGET zendrik)
  wuro_bench(relay_dhcp NO_GBENCH SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/relay_dhcp.cpp
             DEPS testkit_emulator testkit_peers testkit_world testkit_mongo testkit_common testkit common mongo::mongoc_shared)
  target_compile_definitions(relay_dhcp PRIVATE ZENDRIK_PATH="$<TARGET_FILE:zendrik>")
  add_dependencies(relay_dhcp zendrik)
endif()
