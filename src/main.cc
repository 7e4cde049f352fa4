// Program driver: start-up, the URL loop, totals and the exit status.
#include <cstdio>

#include "exits.h"

int main() { return get_exit_status(); }
