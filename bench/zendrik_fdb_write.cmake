wuro_bench(zendrik_fdb_write SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/zendrik_fdb_write.cpp
           DEPS zendrik_umtio zendrik_db testkit_mongo mongo::mongoc_shared)
