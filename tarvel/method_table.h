#pragma once

// The explicit method table through which a service object offers its methods for
// registration (Server::Register). Each entry names a public member function; its signature is
// described here at compile time and checked by registration, which keeps only the methods of
// the calling convention:
//
//   base::Error Name(const tarvel::Context& ctx, const Arg& arg, Reply* reply) [const];
//   tarvel::runtime::Async<base::Error> Name(const tarvel::Context& ctx, const Arg& arg,
//                                            Reply* reply) [const];   // a coroutine method
//
// where Arg and Reply are protocol-buffer message types. The argument may also be taken by
// value or by pointer, the reply also by non-const reference. A Reply type without fields
// (such as google.protobuf.Empty) marks a method without a reply value.
//
// Example:
//   auto receiver = tarvel::MakeReceiver(std::make_shared<const Greeter>(), {
//       {"Hello", &Greeter::Hello},
//       {"Bye", &Greeter::Bye, tarvel::CallKind::kNonBlocking},
//       {"Lookup", &Greeter::Lookup},  // returns runtime::Async<base::Error>: a coroutine
//   });
//   base::Error err = server->Register(std::move(receiver), {});
//
// Giving the object as std::shared_ptr<const T> offers only its const methods (the object's
// value form); std::shared_ptr<T> offers all of them (its reference form).

#include <cxxabi.h>
#include <google/protobuf/message.h>

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tarvel/context.h"
#include "tarvel/runtime/async.h"

namespace tarvel {

// The C++ spelling of a type, for log lines ("const pb::ArgMch&").
template <typename T>
std::string TypeName() {
  if constexpr (std::is_lvalue_reference_v<T>) {
    return TypeName<std::remove_reference_t<T>>() + "&";
  } else if constexpr (std::is_rvalue_reference_v<T>) {
    return TypeName<std::remove_reference_t<T>>() + "&&";
  } else if constexpr (std::is_pointer_v<T>) {
    return TypeName<std::remove_pointer_t<T>>() + "*";
  } else if constexpr (std::is_const_v<T>) {
    return "const " + TypeName<std::remove_const_t<T>>();
  } else {
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> name(
        abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status), &std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(typeid(T).name());
  }
}

// How registration sees one method's signature.
struct MethodSignature {
  size_t inputs = 0;  // parameters, counting the object itself
  bool context_first = false;
  std::string arg_type;
  bool arg_exported = false;  // the argument is a protocol-buffer message
  std::string reply_type;
  bool reply_is_pointer = false;
  bool reply_exported = false;  // the reply refers to a protocol-buffer message
  size_t outputs = 0;
  std::string output_type;
  bool output_is_error = false;
  bool needs_modifiable_receiver = false;  // a non-const member function
};

// How a method waits, which decides where it runs. A service author picks one per method:
// - kNonBlocking: never waits (computes from memory). Runs on the event loop of its connection,
//   which saves a thread hand-off; it must return quickly.
// - kCoroutine: waits only through co_await on awaitables that suspend on the loop (the
//   database pool's async queries, tarvel/runtime's WaitForFd, SleepUntil, Completion). Runs
//   on the loop that read the request and holds no thread while it waits. It must never block
//   the thread (no blocking query, lock wait or sleep): that stalls every connection of the
//   loop. The kind follows from the signature: a method returning
//   runtime::Async<base::Error> is a coroutine, whatever kind its table row declares.
//   Its arguments (context, argument, reply) stay valid until the coroutine ends.
// - kBlocking (the default): anything else, including blocking calls. Runs on the elastic
//   worker pool, one thread per call while it runs.
// Coroutine and blocking calls count against the server's max_in_flight limit; non-blocking
// ones do not.
enum class CallKind { kBlocking, kNonBlocking, kCoroutine };

// One entry of a method table with the type of its object erased. `invoke`, `new_arg` and
// `new_reply` are set only when the signature fits the calling convention.
struct MethodEntry {
  std::string name;
  MethodSignature signature;
  CallKind kind = CallKind::kBlocking;
  std::function<base::Error(void* object, const Context& ctx, google::protobuf::Message& arg,
                            google::protobuf::Message& reply)>
      invoke;
  // Set instead of `invoke` for a coroutine method (kind kCoroutine).
  std::function<runtime::Async<base::Error>(void* object, const Context& ctx,
                                            google::protobuf::Message& arg,
                                            google::protobuf::Message& reply)>
      invoke_async;
  std::unique_ptr<google::protobuf::Message> (*new_arg)() = nullptr;
  std::unique_ptr<google::protobuf::Message> (*new_reply)() = nullptr;
};

// A service object with its method table, as Server::Register takes it.
struct Receiver {
  std::shared_ptr<void> object;
  bool modifiable = false;  // given as std::shared_ptr<T> rather than std::shared_ptr<const T>
  std::vector<MethodEntry> methods;
};

namespace method_table_internal {

using google::protobuf::Message;

template <typename T>
using Stripped = std::remove_cv_t<std::remove_pointer_t<std::remove_cvref_t<T>>>;

template <typename T>
constexpr bool kIsMessage = std::is_base_of_v<Message, Stripped<T>> && !std::is_void_v<T>;

template <typename R>
struct OutputCount : std::integral_constant<size_t, 1> {};
template <>
struct OutputCount<void> : std::integral_constant<size_t, 0> {};
template <typename... T>
struct OutputCount<std::tuple<T...>> : std::integral_constant<size_t, sizeof...(T)> {};
template <typename T>
struct OutputCount<runtime::Async<T>> : OutputCount<T> {};
template <typename A, typename B>
struct OutputCount<std::pair<A, B>> : std::integral_constant<size_t, 2> {};
template <typename T>
struct OutputCount<base::Result<T>> : std::integral_constant<size_t, 2> {};

template <size_t I, typename... P>
struct Param {
  using type = void;
};
template <size_t I, typename... P>
requires(I < sizeof...(P)) struct Param<I, P...> {
  using type = std::tuple_element_t<I, std::tuple<P...>>;
};

template <typename F>
struct Function;
template <typename R, typename... P>
struct Function<R(P...)> {
  using Result = R;
  using Params = std::tuple<P...>;
  static constexpr size_t kParams = sizeof...(P);
  static constexpr bool kConst = false;
  template <size_t I>
  using At = typename Param<I, P...>::type;
};
template <typename R, typename... P>
struct Function<R(P...) const> : Function<R(P...)> {
  static constexpr bool kConst = true;
};
template <typename R, typename... P>
struct Function<R(P...) noexcept> : Function<R(P...)> {};
template <typename R, typename... P>
struct Function<R(P...) const noexcept> : Function<R(P...) const> {};

// The seven tests of the calling convention, in the order registration applies them.
template <typename F>
struct Checks {
  using Fn = Function<F>;
  using Ctx = typename Fn::template At<0>;
  using Arg = typename Fn::template At<1>;
  using Reply = typename Fn::template At<2>;
  using Result = typename Fn::Result;

  static constexpr bool kFourInputs = Fn::kParams == 3;
  static constexpr bool kContextFirst = std::is_same_v<std::remove_cvref_t<Ctx>, Context>;
  static constexpr bool kArgExported = kIsMessage<Arg>;
  // A pointer or reference through which the method can fill the reply in.
  static constexpr bool kReplyIsPointer =
      (std::is_pointer_v<Reply> && !std::is_const_v<std::remove_pointer_t<Reply>>) ||
      (std::is_lvalue_reference_v<Reply> && !std::is_const_v<std::remove_reference_t<Reply>>);
  static constexpr bool kReplyExported = kIsMessage<Reply>;
  static constexpr size_t kOutputs = OutputCount<Result>::value;
  static constexpr bool kIsCoroutine = std::is_same_v<Result, runtime::Async<base::Error>>;
  static constexpr bool kReturnsError = std::is_same_v<Result, base::Error> || kIsCoroutine;

  static constexpr bool kFits = kFourInputs && kContextFirst && kArgExported && kReplyIsPointer &&
                                kReplyExported && kOutputs == 1 && kReturnsError;
};

template <typename F>
MethodSignature Describe() {
  using C = Checks<F>;
  MethodSignature s;
  s.inputs = C::Fn::kParams + 1;
  s.context_first = C::kContextFirst;
  s.arg_type = TypeName<typename C::Arg>();
  s.arg_exported = C::kArgExported;
  s.reply_type = TypeName<typename C::Reply>();
  s.reply_is_pointer = C::kReplyIsPointer;
  s.reply_exported = C::kReplyExported;
  s.outputs = C::kOutputs;
  s.output_type = TypeName<typename C::Result>();
  s.output_is_error = C::kReturnsError;
  s.needs_modifiable_receiver = !C::Fn::kConst;
  return s;
}

// The argument as the method takes it: by value, by reference or by pointer.
template <typename P, typename M>
decltype(auto) Pass(M& message) {
  if constexpr (std::is_pointer_v<P>) {
    return &message;
  } else if constexpr (std::is_lvalue_reference_v<P>) {
    return (message);
  } else {
    return std::move(message);
  }
}

}  // namespace method_table_internal

// One row of a method table of class T: a name, a member function of T and, optionally, its
// CallKind (blocking unless declared otherwise; a coroutine by its signature).
template <typename T>
class Method {
 public:
  template <typename F>
  Method(std::string name, F T::*function,  // NOLINT: implicit, for brace-initialised tables
         CallKind kind = CallKind::kBlocking) {
    namespace in = method_table_internal;
    entry_.name = std::move(name);
    entry_.kind = kind;
    entry_.signature = in::Describe<F>();
    if constexpr (in::Checks<F>::kFits) {
      using Fn = in::Function<F>;
      using Arg = typename Fn::template At<1>;
      using Reply = typename Fn::template At<2>;
      using ArgMessage = in::Stripped<Arg>;
      using ReplyMessage = in::Stripped<Reply>;
      auto call = [function](void* object, const Context& ctx, google::protobuf::Message& arg,
                             google::protobuf::Message& reply) {
        T& self = *static_cast<T*>(object);
        auto& typed_arg = static_cast<ArgMessage&>(arg);
        auto& typed_reply = static_cast<ReplyMessage&>(reply);
        if constexpr (std::is_pointer_v<Reply>) {
          return (self.*function)(ctx, in::Pass<Arg>(typed_arg), &typed_reply);
        } else {
          return (self.*function)(ctx, in::Pass<Arg>(typed_arg), typed_reply);
        }
      };
      if constexpr (in::Checks<F>::kIsCoroutine) {
        entry_.kind = CallKind::kCoroutine;
        entry_.invoke_async = call;
      } else {
        entry_.invoke = call;
      }
      entry_.new_arg = [] {
        return std::unique_ptr<google::protobuf::Message>(std::make_unique<ArgMessage>());
      };
      entry_.new_reply = [] {
        return std::unique_ptr<google::protobuf::Message>(std::make_unique<ReplyMessage>());
      };
    }
  }

  const MethodEntry& entry() const { return entry_; }

 private:
  MethodEntry entry_;
};

// A service object and its method table. With std::shared_ptr<const T> only the const methods
// of the table are callable; the object must stay unchanged by them.
template <typename T>
Receiver MakeReceiver(std::shared_ptr<T> object,
                      std::initializer_list<Method<std::remove_const_t<T>>> methods) {
  Receiver receiver;
  receiver.modifiable = !std::is_const_v<T>;
  // The table never calls a non-const method through a const object (registration keeps only
  // const methods then), so dropping const here is safe.
  receiver.object = std::const_pointer_cast<std::remove_const_t<T>>(std::move(object));
  for (const auto& method : methods) receiver.methods.push_back(method.entry());
  return receiver;
}

}  // namespace tarvel
