#include "app/app.h"

int main() { return qv::run(); }
