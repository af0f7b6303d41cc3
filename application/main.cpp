/*
 * Enters the program by handing the command line to qMain unchanged.
 */
#include "application/main.h"

int main(int argc, char** argv) {
    return sorvani::application::qMain(argc, argv);
}
