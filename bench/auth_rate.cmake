# Needs the kesta program; it runs as a process of its own.
if(TARGET kesta)
  wuro_bench(auth_rate NO_GBENCH SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/auth_rate.cpp
             DEPS testkit_peers testkit_world testkit_mongo testkit_common testkit common OpenSSL::Crypto fmt::fmt)
  target_compile_definitions(auth_rate PRIVATE KESTA_PATH="$<TARGET_FILE:kesta>")
  add_dependencies(auth_rate kesta)
endif()
