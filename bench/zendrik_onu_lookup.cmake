wuro_bench(zendrik_onu_lookup SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zendrik_onu_lookup.cpp
           DEPS zendrik_db testkit_mongo mongo::mongoc_shared)
