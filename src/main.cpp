#include "app/startup.h"

int main(int argc, char** argv) { remote::platform::run_or_exit(remote::app::launch_descriptor(), argc, argv); }
