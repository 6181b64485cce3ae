wuro_bench(onu_discovery SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/onu_discovery.cpp DEPS wuro3_onu_kinds testkit_emulator testkit_wuro3 NO_GBENCH)
