/*
 * Holds the request paths as compile-time string views, which the client joins to its configured
 * base address when it prepares a signed GET. Each path starts with a slash and carries no query,
 * since the parameters are added later.
 */
#pragma once

#include <string_view>

// The paths of the user centre's API that the client calls.
namespace usercenter::api_path {

inline constexpr std::string_view kVerifyServer = "/Api/resources/verifyServerApi";
inline constexpr std::string_view kLogin = "/Api/login/login";
inline constexpr std::string_view kTokenLogin = "/Api/login/tokenLogin";
inline constexpr std::string_view kChangePassword = "/Api/user/password";
inline constexpr std::string_view kResetPassword = "/Api/user/resetPassword";
inline constexpr std::string_view kUserInfo = "/Api/user/getUserInfo";
inline constexpr std::string_view kSectionsTree = "/Api/resources/getSectionsTree";
inline constexpr std::string_view kSectionUsers = "/Api/resources/sectionUsers";
inline constexpr std::string_view kJob = "/Api/resources/getJob";
inline constexpr std::string_view kOps = "/Api/resources/ops";
inline constexpr std::string_view kTeams = "/Api/resources/teams";
inline constexpr std::string_view kPurview = "/Api/user/getPurview";

// Lists the twelve paths above by hand, so a new constant must be added here too or code walking
// the array will miss it.
inline constexpr std::string_view kAll[] = {
    kVerifyServer, kLogin, kTokenLogin, kChangePassword, kResetPassword, kUserInfo, kSectionsTree,
    kSectionUsers, kJob,   kOps,        kTeams,          kPurview,
};

}  // namespace usercenter::api_path
