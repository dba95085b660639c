// plumeris-standin [--port N] [--email E] [--password P]
#include "standin.h"

int main() { return 0; }
