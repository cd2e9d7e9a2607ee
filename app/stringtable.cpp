/*
 * Looks up a program text by numeric id in a fixed table where each row pairs an id with an
 * English and a Chinese text. The table sits in an anonymous namespace, so Get is its only way in.
 * Get scans the rows from the top and returns the first row whose id matches. It picks the Chinese
 * column for language 2052 and the English column for every other language id.
 */
#include "app/stringtable.h"

namespace {

// One row of the table. Both texts are string literals with static storage, so Get can hand out
// the pointers without copying and they stay valid for the whole run.
struct Entry {
  uint32_t id;
  const char* english;
  const char* chinese;
};

// Ids rise but leave gaps (103, 124, 125 and others have no row), and Get does not depend on their
// order. Some texts keep a tab and a code number, or a printf conversion such as id 123's %d,
// exactly as stored; the caller formats them.
constexpr Entry kStrings[] = {
    {101, "About Dupler2(&A)...", "关于 Dupler2(&A)..."},
    {102, "Dupler2_V1.1.5", "Dupler_V1.1.5"},
    {104, "deleteing insecure equipument", "不安全的设备删除"},
    {105, "Auto detect", "自动侦测"},
    {106, "The designed model of user", "用户指定型号"},
    {107, "High Format", "高格"},
    {108, "Quick Format", "快格"},
    {109, "Low Format1", "低格1"},
    {110, "Low Format 13", "低格13"},
    {111, "Reading ISO is failure,Checking ISO's configuration files is corrct",
     "读取ISO文件失败，请确认ISO文件配置正确！"},
    {112, "Low Format2", "低格2"},
    {113, "Password  Error !!", "密码错误"},
    {114, "Password  Error !!", "两次输入新密码不一样"},
    {115, "Please input Hex number(0-9, A-F)!", "请输入16进制数（0-9, A-F）!"},
    {116, "PID must 4 chars!", "PID长度应为4个字符！"},
    {117, "VID must 4 chars!", "VID长度应为4个字符！"},
    {118, "PNAME must not Null!", "PNAME不能为空！"},
    {119, "VNAME must not Null!", "VNAME不能为空！"},
    {120, "Low Format 20", "低格20"},
    {121, "OptimizeCapacity1", "容量优化1"},
    {122, "Default", "默认"},
    {123, "In fixed capacity setting,  Actual Capacity %d >= %d !", "固定容量必须按照从大到小的顺序！"},
    {126, "Low Format 10", "低格10"},
    {127, "Low Format 11", "低格11"},
    {128, "Low Format 12", "低格12"},
    {129, "Advace Scan", "增强扫描"},
    {130, "Save BT", "保留坏块表"},
    {131, "Low Format 21", "低格21"},
    {132, "Get firmware fail", "获取固件失败"},
    {133, "No Capacity", "容量为0"},
    {134, "Scan fail", "无法扫描"},
    {135, "Format fail", "格式化失败"},
    {136, "Unknow error", "未知错误"},
    {137, "ERROR_NO_DISK_ENCYRPT", "使用扇区管理时，不能做加密盘。"},
    {138, "All bad block", "坏块过多"},
    {139, "Samsung K9ABG error", "Samsung K9AGB,无法使用KR3302量产"},
    {141, "Low Format 3", "低格3"},
    {161, "ERR_GetXRAMCode\t4001", "XRAM访问失败\t4001"},
    {162, "Update code fail", "运行代码更新失败"},
    {163, "Set flash param fail", "设置FLASH参数失败"},
    {164, "The error apply for memory", "申请内存失败"},
    {165, "ERR_GetBadTableImage\t4005", "坏块表创建失败\t4005"},
    {166, "Init device param fail", "设备参数初始化失败"},
    {167, "ERR_SetFlashParam \t 4007", "Flash参数结构创建失败\t4007"},
    {168, "Set serial fail", "设置序列号失败"},
    {169, "ERR_FindCFGBlock\t4009", "配置表创建失败\t4009"},
    {170, "Write password fail", "写密码数据失败"},
    {171, "ERR_EncryptConfigtableHead\t4011", "信息头创建失败\t4011"},
    {172, "ERR_PrintBadblockTable \t4012", "坏块表打印失败\t4012"},
    {173, "ERR_SetBadTBAddr \t4013", "设置坏块表地址失败\t4013"},
    {176, "ERR_FixCapacity\t4016", "调整容量失败\t4016"},
    {177, "Set device param fail", "设置设备参数失败"},
    {178, "ERR_SetXRAMCode\t4018", "设置XRAM失败\t4018"},
    {180, "ERR_SetBootConfig\t4020", "设置BOOT信息失败\t4020"},
    {181, "ERR_WriteCfg\t4021", "配置表写入失败\t4021"},
    {182, "ERR_SetDiskOffset\t5001", "设置逻辑盘偏移值失败\t5001"},
    {183, "ERR_ChangeDiskPos \t5002", "调整逻辑盘位置失败\t 5002"},
    {184, " ERR_WriteFileSys\t5003", "写文件系统失败\t5003"},
    {185, "ERR_WriteCDROM\t5004", "写CDROM失败\t5004"},
    {186, "ERR_CreateToolDisk \t 5005", "创建工具盘失败\t 5005"},
    {187, "ERR_CopyBootFile\t5006", "拷贝启动盘文件失败\t 5006"},
    {189, "ERR_FullWriteData\t5008", "清除缓存数据失败\t5008"},
    {192, "Unsafe Removal of Device", "不安全的设备删除"},
    {193, "System Settings Change", "系统设置改变"},
    {194, "Too many bad blocks, cannot produce!", "坏块过多,无法量产!"},
    {195, "Not find table address", "无法找到存放表的地址"},
    {196, "Write all table fail", "写所有配置表失败"},
    {197, "Low Format 13", "低格13"},
    {198, "Low Format 14", "低格14"},
    {200, "Low Format 19", "低格19"},
};

}  // namespace

// Linear search over about seventy rows on every call; the language test happens only after the id
// matches. Example: Get(102, 1041) finds row 102 and returns its English text, because 1041 is not
// 2052.
const char* StringTable::Get(uint32_t id, uint32_t langId) {
  for (const Entry& e : kStrings)
    if (e.id == id) return langId == kLangChinese ? e.chinese : e.english;
  // An unknown id yields a static empty literal rather than null, so callers can print or compare
  // the result without checking it.
  return "";
}
