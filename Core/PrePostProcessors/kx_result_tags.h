// Key names of the result records written by the post-processors.
#pragma once

namespace KX
{
namespace ResultTags
{

constexpr char tag_category_id[] = "category_id";
constexpr char tag_label[] = "label";
constexpr char tag_score[] = "score";
constexpr char tag_bbox[] = "bbox";
constexpr char tag_landmarks[] = "landmarks";
constexpr char tag_landmark[] = "landmark";
constexpr char tag_world_landmark[] = "world_landmark";
constexpr char tag_handedness[] = "handedness";
constexpr char tag_connect[] = "connect";

}  // namespace ResultTags
}  // namespace KX
