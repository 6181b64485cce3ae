wuro_bench(olt_config_pass SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/olt_config_pass.cpp
  DEPS veltrin_devices testkit_emulator testkit_mongo testkit_common testkit_wuro3)
