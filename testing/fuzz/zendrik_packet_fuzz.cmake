wuro_fuzz(zendrik_packet_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zendrik_packet_fuzz.cpp DEPS zendrik_parser)
