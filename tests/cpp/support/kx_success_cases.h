// Echo frames whose "success" either is the user's data or makes them an error result.
#pragma once

#include <string>
#include <vector>

namespace kxtest
{

struct SuccessCase
{
	std::string frame;  // JSON text the simulated device returns as the result
	std::string error;  // the failure text; empty for a result that is data
};

// Only the boolean false is the error form; a "msg" that is not text fails with its JSON.
inline const std::vector< SuccessCase > &successCases()
{
	static const std::vector< SuccessCase > cases = {
		{ R"({"success": "no", "i": 1})", "" },
		{ R"({"success": null})", "" },
		{ R"({"success": 0})", "" },
		{ R"({"success": 2.5})", "" },
		{ R"({"success": {"ok": false}})", "" },
		{ R"({"success": false, "msg": {"code": 7}})", R"({"code":7})" },
		{ R"({"success": false, "msg": ["a", 1]})", R"(["a",1])" },
	};
	return cases;
}

}  // namespace kxtest
