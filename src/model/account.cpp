/*
 * Converts account records between JSON values and structs. Reading hands json::read_object a list
 * that ties key names to members of a local record, which is then moved into the caller's. Writing
 * builds a json::Object, with the summary lists nested in the status through json::to_value. The
 * functions share no state, so they can be called in any order.
 */
#include "model/account.hpp"

#include <utility>

namespace tarvix_uploader_lib::model {

// The local record is moved out only at the end, so if read_object throws, `out` keeps its former
// value. The field order is also the array order: ["Tag#123", 2, true] sets battletag, region and
// isPrimary, so reordering the fields changes what an array means.
void read_json(const json::Value& v, LinkedBattletagSummary& out) {
    LinkedBattletagSummary s;
    json::read_object(v, "struct LinkedBattletagSummary",
                      {
                          json::field("battletag", s.battletag),
                          json::field("region", s.region),
                          json::field("isPrimary", s.isPrimary),
                      },
                      json::ObjectForm{.allow_array = true});
    out = std::move(s);
}

void read_json(const json::Value& v, ClaimedToonSummary& out) {
    // In the array form all three values must be there (null for none).
    ClaimedToonSummary s;
    json::read_object(v, "struct ClaimedToonSummary",
                      {
                          json::field("handle", s.handle),
                          json::field("region", s.region),
                          json::field("battletag", s.battletag),
                      },
                      json::ObjectForm{.allow_array = true});
    out = std::move(s);
}

json::Value to_json(const LinkedBattletagSummary& s) {
    // region is a std::uint8_t, commonly a character type; the cast passes it on as a plain
    // integer.
    return json::Object{
        {"battletag", s.battletag},
        {"region", static_cast<unsigned>(s.region)},
        {"isPrimary", s.isPrimary},
    };
}

json::Value to_json(const ClaimedToonSummary& s) {
    return json::Object{
        {"handle", s.handle},
        {"region", json::to_value(s.region)},
        {"battletag", json::to_value(s.battletag)},
    };
}

json::Value to_json(const AccountStatus& a) {
    json::Object o{
        {"paired", a.paired},
        {"installId", json::to_value(a.installId)},
        {"standing", json::to_value(a.standing)},
        {"acceptedUploads", a.acceptedUploads},
        {"maskedEmail", json::to_value(a.maskedEmail)},
        {"subscriptionStatus", json::to_value(a.subscriptionStatus)},
        {"linkedBattletags", json::to_value(a.linkedBattletags)},
        {"unlinkedDiscoveredCount", a.unlinkedDiscoveredCount},
        {"claimedToons", json::to_value(a.claimedToons)},
        {"claimedToonsCount", a.claimedToonsCount},
        {"effectiveClaimedToonsCount", a.effectiveClaimedToonsCount},
    };
    // Pushed separately because an initializer list cannot skip a member; when present it is the
    // twelfth and last.
    if (a.maxClaimedToons) o.push("maxClaimedToons", json::Value(*a.maxClaimedToons));
    return json::Value(std::move(o));
}

json::Value to_json(const ToonLimitExceeded& t) {
    return json::Object{
        {"localCount", t.localCount},         {"serverClaimedCount", t.serverClaimedCount},
        {"projectedCount", t.projectedCount}, {"maxAllowed", t.maxAllowed},
        {"pausedFoldersCount", t.pausedFoldersCount},
    };
}

json::Value to_json(const PairingChallenge& c) {
    return json::Object{
        {"verifyCode", c.verifyCode},
        {"claimUrl", c.claimUrl},
        {"expiresAtMs", c.expiresAtMs},
    };
}

}  // namespace tarvix_uploader_lib::model
