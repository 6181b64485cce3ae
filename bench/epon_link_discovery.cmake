wuro_bench(epon_link_discovery SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/epon_link_discovery.cpp DEPS wuro_lib testkit_emulator NO_GBENCH)
