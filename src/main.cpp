/*
 * Entry point: prepares the heap, sets the descriptor's device id, then hands the arguments to the
 * platform runner.
 */
#include "app/startup.h"
#include "device/identity.h"

int main(int argc, char** argv) {
    remote::app::prepare_heap();
    auto descriptor = remote::app::launch_descriptor();
    descriptor.device_id = remote::device::own_endpoint_id_text;
    remote::platform::run_or_exit(descriptor, argc, argv);
}
