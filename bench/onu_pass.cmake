wuro_bench(onu_pass SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/onu_pass.cpp
  DEPS veltrin_cntl wuro3_onu_kinds testkit_emulator testkit_mongo testkit_common testkit_wuro3 NO_GBENCH)
