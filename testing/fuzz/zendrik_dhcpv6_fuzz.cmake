wuro_fuzz(zendrik_dhcpv6_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zendrik_dhcpv6_fuzz.cpp DEPS zendrik_parser fmt::fmt)
