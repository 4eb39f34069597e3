// tessary-client: the client role of the remote-assistance desktop program.
// Command-line arguments are not read.
#include "application_layer.hpp"
#include "run_client_app.hpp"

int main() {
  ty::client::run_client_app(ty::client::bootstrap_application);
}
