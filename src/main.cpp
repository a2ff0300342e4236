#include "src/boot/initialize.h"

int main() {
  boot::Initialize();
  boot::Uninitialize();
  return 0;
}
