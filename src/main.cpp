// Entry only: run the app and map its result to the exit status.
#include "app/app.h"

int main(int argc, char** argv) { return nimbo::RunApp(argc, argv); }
