#include "tarvel/client/client.h"

#include "tarvel/buffered_reader.h"
#include "tarvel/util/bufferpool/bufferpool.h"

namespace tarvel::client {

const base::Error ErrClosed = base::Error::Sentinel("tarvel.client: connection is closed");
const base::Error ErrTimeout = base::Error::Sentinel("tarvel.client: call timed out");

namespace {

// The one-shot hand-over between the reader thread and a caller waiting for its reply.
struct Waiter {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  base::Result<MessagePtr> result;
};

}  // namespace

base::Result<std::unique_ptr<Client>> Client::Dial(std::string_view address) {
  TransporterPtr tr = NewTransporter();
  if (!tr) return base::Error::New("tarvel.client: transporter undefined");
  std::shared_ptr<const Protocol> protocol = GetProtocol();
  if (!protocol) return base::Error::New("tarvel.client: protocol undefined");
  std::shared_ptr<const Codec> codec = GetCodec();
  if (!codec) return base::Error::New("tarvel.client: codec undefined");
  if (base::Error err = tr->Dial("tcp", address)) return err;
  return std::make_unique<Client>(Token{}, std::move(tr), std::move(protocol), std::move(codec));
}

Client::Client(Token, TransporterPtr tr, std::shared_ptr<const Protocol> protocol,
               std::shared_ptr<const Codec> codec)
    : tr_(std::move(tr)), protocol_(std::move(protocol)), codec_(std::move(codec)) {
  reader_ = std::thread([this] { readLoop(); });
}

Client::~Client() {
  Close();
  reader_.join();
}

void Client::Close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lock(mutex_);
      if (!broken_) broken_ = ErrClosed;
    }
    tr_->Close();
  });
}

base::Result<uint64_t> Client::write(MessagePtr request, Callback done) {
  uint64_t seq = next_seq_.fetch_add(1);
  request->SetSeq(seq);
  std::string frame = bufferpool::Get();
  base::Error err = protocol_->EncodeMessage(*request, frame);
  PutMessage(std::move(request));
  if (err) {
    bufferpool::Put(std::move(frame));
    return err;
  }
  if (done) {
    std::lock_guard lock(mutex_);
    if (broken_) {
      bufferpool::Put(std::move(frame));
      return broken_;
    }
    pending_.emplace(seq, std::move(done));
  }
  err = tr_->Write(frame);
  bufferpool::Put(std::move(frame));
  if (err) {
    // A failed write may have left part of a frame on the stream, so the connection is done
    // for: the reader, woken by the close, fails the other pending calls with the same error.
    base::Error broken;
    {
      std::lock_guard lock(mutex_);
      pending_.erase(seq);
      if (!broken_) broken_ = err.Wrap("tarvel.client: connection lost");
      broken = broken_;
    }
    tr_->Close();
    return broken;
  }
  return seq;
}

void Client::OnBroken(std::function<void(const base::Error& reason)> broken) {
  base::Error reason;
  {
    std::lock_guard lock(mutex_);
    if (!broken_reported_) {
      on_broken_ = std::move(broken);
      return;
    }
    reason = broken_;
  }
  broken(reason);
}

bool Client::IsConnectionError(const base::Error& err) const {
  if (!err) return false;
  std::lock_guard lock(mutex_);
  return err == broken_;
}

void Client::Go(MessagePtr request, Callback done) {
  auto shared_done = std::make_shared<Callback>(std::move(done));
  base::Result<uint64_t> sent =
      write(std::move(request),
            [shared_done](base::Result<MessagePtr> reply) { (*shared_done)(std::move(reply)); });
  if (!sent.ok()) (*shared_done)(sent.error);
}

base::Error Client::Send(MessagePtr request) { return write(std::move(request), nullptr).error; }

base::Result<MessagePtr> Client::RoundTrip(MessagePtr request, std::chrono::milliseconds timeout) {
  auto waiter = std::make_shared<Waiter>();
  base::Result<uint64_t> sent = write(std::move(request), [waiter](base::Result<MessagePtr> reply) {
    std::lock_guard lock(waiter->mutex);
    waiter->result = std::move(reply);
    waiter->done = true;
    waiter->ready.notify_one();
  });
  if (!sent.ok()) return sent.error;
  std::unique_lock lock(waiter->mutex);
  if (waiter->ready.wait_for(lock, timeout, [&] { return waiter->done; })) {
    return std::move(waiter->result);
  }
  lock.unlock();
  std::lock_guard pending_lock(mutex_);
  pending_.erase(sent.value);
  return ErrTimeout;
}

base::Error Client::Call(std::string_view service, std::string_view method,
                         const google::protobuf::Message& arg, google::protobuf::Message* reply,
                         const MetaData* metadata, std::chrono::milliseconds timeout) {
  MessagePtr request = GetMessage();
  request->SetService(service);
  request->SetMethod(method);
  if (metadata != nullptr) request->SetMetaData(*metadata);
  base::Result<std::string> body = codec_->Encode(arg);
  if (!body.ok()) return body.error.Wrap("tarvel.client: can not encode argument");
  request->Data = std::move(body.value);

  base::Result<MessagePtr> answer = RoundTrip(std::move(request), timeout);
  if (!answer.ok()) return answer.error;
  MessagePtr message = std::move(answer.value);
  base::Error err;
  if (message->GetStatus() == StatusError) {
    err = base::Error::New(message->GetError());
  } else if (base::Error decode = codec_->Decode(message->Data, *reply)) {
    err = decode.Wrap("tarvel.client: can not decode reply");
  }
  PutMessage(std::move(message));
  return err;
}

base::Error Client::Echo(std::chrono::milliseconds timeout) {
  MessagePtr request = GetMessage();
  request->SetType(TypeEcho);
  base::Result<MessagePtr> answer = RoundTrip(std::move(request), timeout);
  if (!answer.ok()) return answer.error;
  base::Error err;
  if (answer.value->GetType() != TypeEcho) {
    err = base::Error::Format("tarvel.client: echo answered with type {}", answer.value->GetType());
  }
  PutMessage(std::move(answer.value));
  return err;
}

void Client::readLoop() {
  BufferedReader reader(*tr_);
  for (;;) {
    base::Result<MessagePtr> message = protocol_->DecodeMessage(reader);
    if (!message.ok()) {
      failAll(message.error);
      return;
    }
    Callback done;
    {
      std::lock_guard lock(mutex_);
      auto it = pending_.find(message.value->GetSeq());
      if (it != pending_.end()) {
        done = std::move(it->second);
        pending_.erase(it);
      }
    }
    // Answers nobody waits for any longer (timed out) are dropped.
    if (done) {
      done(std::move(message.value));
    } else {
      PutMessage(std::move(message.value));
    }
  }
}

void Client::failAll(const base::Error& err) {
  std::unordered_map<uint64_t, Callback> pending;
  base::Error reason;
  std::function<void(const base::Error&)> on_broken;
  {
    std::lock_guard lock(mutex_);
    if (!broken_) broken_ = err.Is(ErrEOF) ? ErrClosed : err.Wrap("tarvel.client: connection lost");
    reason = broken_;
    pending.swap(pending_);
    broken_reported_ = true;
    on_broken.swap(on_broken_);
  }
  for (auto& [seq, done] : pending) done(reason);
  if (on_broken) on_broken(reason);
}

}  // namespace tarvel::client
