#include "app.h"

int main(int argc, char** argv) {
    door_main(argc, argv);
}
