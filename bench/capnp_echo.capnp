@0xfa8197a7796f0388;
# The Cap'n Proto peer of the load benchmark: the same Echo shape as tarvel-echo-server.

interface EchoService {
  echo @0 (payload :Data) -> (payload :Data);
}
