wuro_bench(cntl_main_pass SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/cntl_main_pass.cpp
  DEPS veltrin_cntl testkit_emulator testkit_mongo testkit_common testkit_wuro3 NO_GBENCH)
