/*
 * Hands the arguments to tunroMain, whose result becomes the exit status.
 */
#include "recording/tunro.h"

int main(int argc, char** argv) { return tunroMain(argc, argv); }
