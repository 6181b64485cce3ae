/*
 * Hands the arguments and standard streams to nimbrel::run, whose result becomes the exit status.
 */
#include <cstdio>

#include "nimbrel/nimbrel.h"

int main(int argc, char** argv) { return nimbrel::run(argc, argv, stdin, stdout, stderr); }
