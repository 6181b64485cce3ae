# Needs the zendrik program; it runs as a process of its own.
if(TARGET zendrik)
  wuro_bench(relay_dhcp SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/relay_dhcp.cpp
             DEPS testkit_emulator testkit_mongo testkit_peers testkit_world testkit_common common NO_GBENCH)
  target_compile_definitions(relay_dhcp PRIVATE ZENDRIK_PATH="$<TARGET_FILE:zendrik>")
  add_dependencies(relay_dhcp zendrik)
endif()
