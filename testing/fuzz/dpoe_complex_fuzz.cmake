wuro_fuzz(dpoe_complex_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dpoe_complex_fuzz.cpp DEPS wuro_dpoe)
