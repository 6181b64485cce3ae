wuro_bench(gpon_service SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gpon_service.cpp DEPS wuro3_gpon testkit_emulator testkit_wuro3)
