wuro_fuzz(lldp_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/lldp_fuzz.cpp DEPS wuro_lib)
