// The daemon's entry.
#include "main/service_main.hpp"

int main(int argc, char** argv) { return zundar::main_windows::main_entry(argc, argv); }
