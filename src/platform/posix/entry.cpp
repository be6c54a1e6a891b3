#include "launcher/run.h"
#include "platform/posix/posix_text.h"

int main(int argc, char** argv) {
    posix_set_arguments(argc, argv);
    return launcher_main();
}
