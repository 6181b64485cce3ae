wuro_fuzz(zendrik_dhcpv4_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zendrik_dhcpv4_fuzz.cpp DEPS zendrik_parser)
