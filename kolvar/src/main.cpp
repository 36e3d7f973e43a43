// The agent program: one executable installed under each agent's name.
#include "program.hpp"

int main(int argc, char** argv) { return kolvar::main_entry(argc, argv); }
