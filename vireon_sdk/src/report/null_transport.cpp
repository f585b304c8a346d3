// The transport used while the SDK is built without one: it accepts every
// event and sends nothing.  The transport module replaces this file with its
// own DefaultTransport().
#include "report/transport_seam.h"

namespace Vireon {
namespace {

class NullTransport final : public TransportSeam {
 public:
  bool HandOver(PreparedEvent) override { return true; }
  void Start() override {}
  void Stop() override {}
};

}  // namespace

TransportSeam& DefaultTransport() {
  static NullTransport* transport = new NullTransport();
  return *transport;
}

}  // namespace Vireon
