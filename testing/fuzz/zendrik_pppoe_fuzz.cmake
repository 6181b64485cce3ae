wuro_fuzz(zendrik_pppoe_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zendrik_pppoe_fuzz.cpp DEPS zendrik_parser fmt::fmt)
