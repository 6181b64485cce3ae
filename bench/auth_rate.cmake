# Needs the kesta and zendrik programs; they run as processes of their own.
if(TARGET kesta AND TARGET zendrik)
  wuro_bench(auth_rate NO_GBENCH SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/auth_rate.cpp
             DEPS testkit_emulator testkit_peers testkit_world testkit_mongo testkit_common testkit common
                  OpenSSL::Crypto fmt::fmt mongo::mongoc_shared)
  target_compile_definitions(auth_rate PRIVATE KESTA_PATH="$<TARGET_FILE:kesta>" ZENDRIK_PATH="$<TARGET_FILE:zendrik>")
  add_dependencies(auth_rate kesta zendrik)
endif()
