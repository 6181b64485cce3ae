wuro_bench(gpon_onu_omci SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gpon_onu_omci.cpp DEPS wuro3_gpon testkit_emulator)
