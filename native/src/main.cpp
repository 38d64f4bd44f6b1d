/*
 * Starts the program through run(), whose return value becomes the process's exit status.
 */
#include "platform/shell.hpp"

int main() { return snapvale::run(); }
