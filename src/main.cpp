#include "startup/entry_point.h"

int main(int argc, char** argv) { return velmora::startup::main_entry(argc, argv); }
