// kube-fake-apiserver DIR: a fake Kubernetes API server for trying `kav alpha deploy`
// without a cluster. Generates a CA and certificates in DIR, writes DIR/kubeconfig (a
// client certificate signed by that CA), serves on 127.0.0.1 and an ephemeral port,
// and stops on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "kube/fake_apiserver.hpp"

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h") {
    std::fprintf(stderr, "usage: kube-fake-apiserver DIR\n");
    return 2;
  }
  std::string dir = argv[1];
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before any thread starts
  try {
    auto pki = kav::testing::Pki::Generate(dir);
    kav::testing::FakeAPIServer server(pki, kav::testing::FakeAPIServer::Auth{});
    server.Start();
    std::string kubeconfig =
        kav::testing::WriteKubeconfig(dir, server.URL(), pki, kav::testing::ClientCertUser(pki));
    std::cout << "kubeconfig " << kubeconfig << "\nserving " << server.URL() << std::endl;
    int sig = 0;
    sigwait(&stop, &sig);
    server.Stop();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "kube-fake-apiserver: %s\n", e.what());
    return 1;
  }
  return 0;
}
