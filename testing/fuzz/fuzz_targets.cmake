# wuro_fuzz(<name> SOURCES <name>.cpp DEPS <libraries>) lines, one per target.
