#include "src/impl/install_notify.h"

void IInstallNotify::InitIpc() {
  // The handlers of messages 50002 to 50005 and of query 50001 are
  // registered here; until they exist the front end hears no peer.
}
