wuro_bench(gpon_onu SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gpon_onu.cpp DEPS wuro3_gpon)
