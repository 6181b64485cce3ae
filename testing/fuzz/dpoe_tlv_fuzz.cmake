wuro_fuzz(dpoe_tlv_fuzz SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/dpoe_tlv_fuzz.cpp DEPS wuro_dpoe)
