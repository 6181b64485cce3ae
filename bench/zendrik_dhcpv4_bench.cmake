wuro_bench(zendrik_dhcpv4_bench SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zendrik_dhcpv4_bench.cpp
           DEPS zendrik_umtio zendrik_stats zendrik_util zendrik_db testkit_mongo mongo::mongoc_shared)
